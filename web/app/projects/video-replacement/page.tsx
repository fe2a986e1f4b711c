import { PageFrame } from "../../../components/PageFrame.tsx";
import { PageLoader } from "../../../components/PageLoader.tsx";
import { useRequireUser } from "../../../lib/auth.tsx";
import { routeTitle } from "../../route-table.ts";

export default function VideoReplacementPage() {
  const ready = useRequireUser();
  if (!ready) return <PageLoader />;
  return <PageFrame title={routeTitle("/projects/video-replacement")} />;
}
