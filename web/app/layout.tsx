import { Outlet } from "react-router";

import { Header } from "../components/Header.tsx";

/** The frame around every page: the header, then the page. */
export default function RootLayout() {
  return (
    <div className="app-frame">
      <Header />
      <main className="app-main">
        <Outlet />
      </main>
    </div>
  );
}
