import { PageFrame } from "../../components/PageFrame.tsx";
import { routeTitle } from "../route-table.ts";

export default function LoginPage() {
  return <PageFrame title={routeTitle("/login")} />;
}
