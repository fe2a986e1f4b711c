import { Link } from "react-router";

/** A rounded link with a left chevron leading back to a list page. */
export function BackLink({ href, text }: { href: string; text: string }) {
  return (
    <Link to={href} className="back-link">
      <span aria-hidden="true">‹</span>
      {text}
    </Link>
  );
}
