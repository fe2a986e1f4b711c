import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";

import "../styles/globals.css";
import { installHostDialogs } from "../lib/host-dialogs.ts";
import { AppRoutes, normalizeLocation } from "./routes.tsx";

normalizeLocation();
installHostDialogs();

const root = document.getElementById("root");
if (!root) throw new Error("the page has no #root element");

createRoot(root).render(
  <StrictMode>
    <BrowserRouter>
      <AppRoutes />
    </BrowserRouter>
  </StrictMode>,
);
