// Shown in the page outlet for a path that has no page.
import { Link } from "react-router";

import { NOT_FOUND_TITLE } from "./route-table.ts";

export default function NotFoundPage() {
  return (
    <div className="status-page">
      <div className="status-emoji" aria-hidden="true">
        🧭
      </div>
      <h1 className="status-title">{NOT_FOUND_TITLE}</h1>
      <p className="status-text">你访问的页面找不到，或已被移动。</p>
      <div className="status-actions">
        <Link to="/" className="btn btn-primary">
          返回首页
        </Link>
      </div>
    </div>
  );
}
