// Small pieces the views share.
import type { ComponentChildren } from "preact";
import type { ApiError } from "../api";
import { openExternal } from "../external";
import { formatClock } from "../format";

export function ErrorBox({ error, what }: { error: ApiError; what?: string }) {
  if (error.kind !== "server") return null; // the page banner tells of these
  const budget = error.status === 503;
  return (
    <div class="error" role="alert">
      <strong>{what ?? "The server answered an error"}</strong>
      {error.status ? ` (${error.status}${budget ? ", query time budget exceeded" : ""})` : ""}: <span>{error.message}</span>
    </div>
  );
}

// Says how old the figures are, and that they are not current when the last refresh failed.
export function Freshness({ updated, stale, loading }: { updated: Date | null; stale: boolean; loading: boolean }) {
  if (stale)
    return (
      <span class="stale-note" role="status">
        Not current: these figures are from {updated ? formatClock(updated, true) : "earlier"}; the last refresh failed.
      </span>
    );
  if (loading) return <span class="muted">Loading…</span>;
  return updated ? <span class="muted">Updated {formatClock(updated, true)}</span> : null;
}

export function Card({ title, children, class: cls }: { title: ComponentChildren; children: ComponentChildren; class?: string }) {
  return (
    <section class={`card ${cls ?? ""}`}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

export function Modal({ children, onClose }: { children: ComponentChildren; onClose: () => void }) {
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="modal" role="dialog" aria-modal="true">
        {children}
      </div>
    </div>
  );
}

// A link to another site: inside the desktop window it opens in the system's browser.
export function ExternalLink({ href, children }: { href: string; children: ComponentChildren }) {
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" onClick={(e) => openExternal(href) && e.preventDefault()}>
      {children}
    </a>
  );
}
