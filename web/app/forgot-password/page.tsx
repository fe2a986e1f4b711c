import { PageFrame } from "../../components/PageFrame.tsx";
import { routeTitle } from "../route-table.ts";

export default function ForgotPasswordPage() {
  return <PageFrame title={routeTitle("/forgot-password")} />;
}
