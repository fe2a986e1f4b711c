/** The dark stage behind the sign-in, registration and password-reset cards, fixed to the window. */
export function StageBackdrop() {
  return (
    <div className="stage-backdrop" aria-hidden="true">
      <div className="stage-gradient" />
      <div className="stage-glow" />
      <div className="stage-dots" />
      <div className="stage-image" />
      <div className="stage-shade" />
    </div>
  );
}
