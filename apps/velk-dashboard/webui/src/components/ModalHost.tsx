// Shows the top entry of the modal stack in one dialog with a close button;
// a content that fails to render is contained by its own error boundary.
import { Component, useEffect, useRef, type ErrorInfo, type ReactNode } from 'react';
import { useUiStore } from '../store/uiStore';
import { isDesktop } from '../window/windowFunctions';
import { CloseIcon } from './icons';

export class ModalErrorBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo) {
    console.error('Modal content crashed:', error);
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div style={{ padding: '2rem', maxWidth: 480 }}>
        <h3 style={{ marginTop: 0 }}>Something went wrong</h3>
        <p style={{ opacity: 0.8 }}>This dialog hit an error and couldn't render. You can close it and keep using the app.</p>
        <pre style={{ fontSize: '0.8em', opacity: 0.6, whiteSpace: 'pre-wrap' }}>{String(this.state.error)}</pre>
      </div>
    );
  }
}

export function ModalHost() {
  const stack = useUiStore((s) => s.modal.stack);
  const pop = useUiStore((s) => s.modal.pop);
  const ref = useRef<HTMLDialogElement>(null);
  const top = stack[stack.length - 1];
  const desktop = isDesktop();

  useEffect(() => {
    const dialog = ref.current;
    if (!top || !dialog || dialog.open) return;
    if (desktop) dialog.show();
    else dialog.showModal();
  }, [top?.id, desktop, top]);

  if (!top) return null;
  return (
    <>
      {desktop && <div className="modal-backdrop" />}
      <dialog
        ref={ref}
        className={`modal-host${top.options?.fullScreen ? ' fullscreen' : ''}`}
        onCancel={(e) => e.preventDefault()}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            pop();
          }
        }}
      >
        <button className="modal-close" aria-label="Close" onClick={pop}><CloseIcon /></button>
        <section className="modal-content">
          <ModalErrorBoundary key={top.id}>{top.node}</ModalErrorBoundary>
        </section>
      </dialog>
    </>
  );
}
