import { PageFrame } from "../components/PageFrame.tsx";
import { routeTitle } from "./route-table.ts";

export default function LandingPage() {
  return <PageFrame title={routeTitle("/")} />;
}
