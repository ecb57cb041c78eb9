import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  error: unknown;
}

// Any error while drawing replaces the whole application until the page is reloaded.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error('unknown') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.warn('ErrorBoundary caught:', error, info.componentStack);
  }

  render() {
    if (!this.state.error) return this.props.children;
    const e = this.state.error;
    const text = e instanceof Error && e.message ? e.message : String(e);
    return (
      <div className="error-screen" role="alert">
        <h1>Bir şeyler ters gitti 😵</h1>
        <pre className="error-box custom-scrollbar">{text}</pre>
        <button type="button" onClick={() => window.location.reload()}>
          Sayfayı Yenile
        </button>
      </div>
    );
  }
}
