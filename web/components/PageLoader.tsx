/** The waiting state of a page: a small spinning ring centred in the free height, with an optional label. */
export function PageLoader({ label }: { label?: string }) {
  return (
    <div className="page-loader" role="status" aria-busy="true">
      <span className="spinner" aria-hidden="true" />
      {label && <span className="page-loader-label">{label}</span>}
    </div>
  );
}
