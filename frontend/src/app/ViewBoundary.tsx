import { Component, type ErrorInfo, type ReactNode } from 'react';

import { StateBlock } from '../shell/StateBlock';
import { ViewPage } from '../shell/ViewPage';

// Keeps the shell alive when a view throws: the view shows an error block instead, and the
// next view starts afresh (the boundary is keyed by the view). A quiet boundary (around a
// popup) shows nothing instead.
export class ViewBoundary extends Component<
  { label: string; quiet?: boolean; children: ReactNode },
  { error: Error | null }
> {
  override state: { error: Error | null } = { error: null };

  static getDerivedStateFromError(error: unknown): { error: Error } {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`the ${this.props.label} view failed`, error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.error) return this.props.children;
    if (this.props.quiet) return null;
    return (
      <ViewPage hiddenTitle={this.props.label}>
        <StateBlock
          tone="error"
          title={`The ${this.props.label} view stopped working`}
          body={`${this.state.error.message || 'Unknown error'}. Open another view and come back to try again.`}
        />
      </ViewPage>
    );
  }
}
