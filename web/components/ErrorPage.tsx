// Shown in the page outlet when a page throws while rendering; the header and the providers stay.
import { Component, useEffect, type ErrorInfo, type ReactNode } from "react";
import { Link } from "react-router";

export function ErrorPage({ error, reset }: { error: unknown; reset(): void }) {
  useEffect(() => {
    console.error(error);
  }, [error]);
  return (
    <div className="status-page">
      <div className="status-emoji" aria-hidden="true">
        😵
      </div>
      <h1 className="status-title">出错了</h1>
      <p className="status-text">页面遇到一点问题。可以重试，或返回首页。</p>
      <div className="status-actions">
        <button type="button" className="btn btn-primary" onClick={reset}>
          重试
        </button>
        <Link to="/" className="btn btn-outline">
          返回首页
        </Link>
      </div>
    </div>
  );
}

/** Catches a page's rendering failure; a change of `resetKey` (the path) clears it. */
export class PageErrorBoundary extends Component<{ resetKey: string; children?: ReactNode }, { error: unknown; failed: boolean; key: string }> {
  state = { error: undefined as unknown, failed: false, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  static getDerivedStateFromProps(props: { resetKey: string }, state: { key: string; failed: boolean }) {
    if (props.resetKey !== state.key) return { key: props.resetKey, failed: false, error: undefined };
    return null;
  }

  componentDidCatch(_error: unknown, _info: ErrorInfo) {
    // the page itself writes the error to the console
  }

  render() {
    if (this.state.failed) return <ErrorPage error={this.state.error} reset={() => this.setState({ failed: false, error: undefined })} />;
    return this.props.children;
  }
}
