import { PageFrame } from "../../components/PageFrame.tsx";
import { routeTitle } from "../route-table.ts";

export default function RegisterPage() {
  return <PageFrame title={routeTitle("/register")} />;
}
