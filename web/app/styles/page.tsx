import { PageFrame } from "../../components/PageFrame.tsx";
import { routeTitle } from "../route-table.ts";

export default function StylesPage() {
  return <PageFrame title={routeTitle("/styles")} />;
}
