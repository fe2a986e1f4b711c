import { PageFrame } from "../../components/PageFrame.tsx";
import { routeTitle } from "../route-table.ts";

export default function CharactersPage() {
  return <PageFrame title={routeTitle("/characters")} />;
}
