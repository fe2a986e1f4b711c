import { PageFrame } from "../../components/PageFrame.tsx";
import { routeTitle } from "../route-table.ts";

export default function ProjectsPage() {
  return <PageFrame title={routeTitle("/projects")} />;
}
