import { Link } from "react-router";

import { PageFrame } from "../components/PageFrame.tsx";
import { NOT_FOUND_TITLE } from "./route-table.ts";

export default function NotFoundPage() {
  return (
    <PageFrame title={NOT_FOUND_TITLE}>
      <p>
        <Link to="/">返回首页</Link>
      </p>
    </PageFrame>
  );
}
