import { Link } from "react-router";

import { BrandMark } from "./BrandMark.tsx";

export function Header() {
  return (
    <header className="app-header">
      <Link to="/" className="app-brand" aria-label="Drawlark 首页">
        <BrandMark />
        <span>Drawlark</span>
      </Link>
    </header>
  );
}
