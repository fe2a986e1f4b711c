import type { ReactNode } from "react";

/** A page's heading block: its name as the page's main heading. */
export function PageFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="page">
      <h1 className="page-title">{title}</h1>
      {children}
    </section>
  );
}
