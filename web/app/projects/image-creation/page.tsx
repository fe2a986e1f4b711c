import { PageFrame } from "../../../components/PageFrame.tsx";
import { PageLoader } from "../../../components/PageLoader.tsx";
import { useRequireProjectId } from "../../../lib/auth.tsx";
import { routeTitle } from "../../route-table.ts";

export default function ImageCreationPage() {
  const projectId = useRequireProjectId("/projects?tab=image");
  if (projectId === null) return <PageLoader />;
  return <PageFrame title={routeTitle("/projects/image-creation")} />;
}
