// The page-wide state of the connection to the server, shown as a banner: the server cannot
// be reached, or it refused the API key. Any successful call clears it.
import { useEffect, useState } from "preact/hooks";
import type { ApiError } from "./api";

export type Connection = { kind: "ok" } | { kind: "unreachable" | "unauthorized"; message: string };

let current: Connection = { kind: "ok" };
const listeners = new Set<(c: Connection) => void>();

export function reportConnection(e: ApiError | null): void {
  let next: Connection = { kind: "ok" };
  if (e && (e.kind === "unreachable" || e.kind === "unauthorized")) next = { kind: e.kind, message: e.message };
  else if (e) return; // an error answer proves the server is there, but says nothing of the key
  if (next.kind === current.kind) return;
  current = next;
  listeners.forEach((l) => l(current));
}

export function useConnection(): Connection {
  const [c, setC] = useState(current);
  useEffect(() => {
    listeners.add(setC);
    setC(current); // what was reported between the first render and now
    return () => void listeners.delete(setC);
  }, []);
  return c;
}
