// Loading data for a view: the newest request wins, a failed refresh keeps the old figures
// but marks them stale, and a change of what is asked for clears them at once.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ApiError } from "./api";
import { reportConnection } from "./connection";

export interface Load<T> {
  data: T | null;
  error: ApiError | null;
  loading: boolean;
  stale: boolean; // data is from an earlier, successful load; the latest one failed
  updated: Date | null;
  reload: () => void;
}

export function asApiError(e: unknown): ApiError {
  if (e instanceof ApiError) return e;
  return new ApiError("server", 0, e instanceof Error ? e.message : String(e));
}

// Nothing loaded yet. One object, so that clearing what is clear already renders nothing again.
const CLEARED: Omit<Load<never>, "reload"> = { data: null, error: null, loading: true, stale: false, updated: null };

export function useLoad<T>(fn: () => Promise<T>, deps: unknown[]): Load<T> {
  const [state, setState] = useState<Omit<Load<T>, "reload">>(CLEARED);
  const generation = useRef(0);
  const fnRef = useRef(fn);
  fnRef.current = fn;

  const run = useCallback((keep: boolean) => {
    const g = ++generation.current;
    setState((s) => (keep ? { ...s, loading: true } : CLEARED));
    fnRef.current().then(
      (data) => {
        if (g !== generation.current) return;
        reportConnection(null);
        setState({ data, error: null, loading: false, stale: false, updated: new Date() });
      },
      (e) => {
        if (g !== generation.current) return;
        const err = asApiError(e);
        reportConnection(err);
        setState((s) => ({ ...s, error: err, loading: false, stale: s.data !== null }));
      },
    );
  }, []);

  // Started before the browser paints, not a frame later.
  useLayoutEffect(() => run(false), deps);
  const reload = useCallback(() => run(true), [run]);
  return { ...state, reload };
}

// A mark for measuring (performance.mark(name)) once the loaded data is on screen: effects run
// after the frame that shows it has been painted, and that frame is presented about when the
// next one begins (a paint's own time is too early by the time it takes to reach the screen).
export function useDrawnMark(name: string, load: Load<unknown>): void {
  useEffect(() => {
    if (load.data && !load.loading) requestAnimationFrame(() => performance.mark(name));
  }, [load.data, load.loading]);
}
