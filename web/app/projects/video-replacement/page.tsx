import { PageFrame } from "../../../components/PageFrame.tsx";
import { routeTitle } from "../../route-table.ts";

export default function VideoReplacementPage() {
  return <PageFrame title={routeTitle("/projects/video-replacement")} />;
}
