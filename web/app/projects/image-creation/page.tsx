import { PageFrame } from "../../../components/PageFrame.tsx";
import { routeTitle } from "../../route-table.ts";

export default function ImageCreationPage() {
  return <PageFrame title={routeTitle("/projects/image-creation")} />;
}
