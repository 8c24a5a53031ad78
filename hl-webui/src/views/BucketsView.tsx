// Every bucket with its figures; per bucket its newest events, page by page, its JSON and
// CSV downloads and deletion; the whole export and the import of an export file.
import { useState } from "preact/hooks";
import { api, saveDownload, type ApiError, type Bucket, type Download, type Event } from "../api";
import { lastUpdated, type Context } from "../context";
import { formatDateTime, formatDuration } from "../format";
import { asApiError, useLoad } from "../hooks";
import { routeHash } from "../route";
import { Card, ErrorBox, ExternalLink, Freshness, Modal } from "./common";

const PAGE = 50;

async function loadBuckets(): Promise<{ bucket: Bucket; count: number | null }[]> {
  const buckets = Object.values(await api.buckets()).sort((a, b) => (a.id < b.id ? -1 : 1));
  const counts = await Promise.all(buckets.map((b) => api.count(b.id).catch(() => null)));
  return buckets.map((bucket, i) => ({ bucket, count: counts[i] }));
}

function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ApiError | null>(null);
  const run = async (f: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await f();
    } catch (e) {
      setError(asApiError(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

const dl = (f: () => Promise<Download>) => async () => saveDownload(await f());

// The newest events of a bucket, a page at a time. The page before an older one ends at the
// start of its oldest event; the server's range includes events starting exactly there, so
// those already shown are asked for on top of the page and left out.
interface Cursor {
  end?: string;
  shown: Set<number>; // ids of the newer page's events that start at `end`
}

function EventBrowser({ id }: { id: string }) {
  const [cursors, setCursors] = useState<Cursor[]>([{ shown: new Set() }]);
  const cursor = cursors[cursors.length - 1];
  const load = useLoad(() => api.events(id, { limit: PAGE + cursor.shown.size, end: cursor.end }), [id, cursor]);
  const events: Event[] = (load.data ?? []).filter((e) => e.id === null || !cursor.shown.has(e.id)).slice(0, PAGE);
  const oldest = events.length ? events[events.length - 1].timestamp : undefined;
  const older = () => {
    const at = Date.parse(oldest!);
    const shown = new Set(events.filter((e) => e.id !== null && Date.parse(e.timestamp) === at).map((e) => e.id as number));
    setCursors([...cursors, { end: oldest, shown }]);
  };
  return (
    <div class="events">
      <div class="toolbar">
        <button disabled={cursors.length <= 1} onClick={() => setCursors(cursors.slice(0, -1))}>
          ← Newer
        </button>
        <span class="muted">Page {cursors.length}</span>
        <button disabled={!oldest || events.length < PAGE} onClick={older}>
          Older →
        </button>
        <Freshness updated={load.updated} stale={load.stale} loading={load.loading} />
      </div>
      {load.error && <ErrorBox error={load.error} what="The events could not be read" />}
      <table class="list" data-testid="events">
        <thead>
          <tr>
            <th>Start</th>
            <th>Duration</th>
            <th>Data</th>
          </tr>
        </thead>
        <tbody>
          {events.map((e) => (
            <tr>
              <td class="nowrap">{formatDateTime(e.timestamp)}</td>
              <td class="nowrap">{formatDuration(e.duration)}</td>
              <td class="data" title={JSON.stringify(e.data)}>
                {typeof e.data.url === "string" && /^https?:\/\//.test(e.data.url) && (
                  <>
                    <ExternalLink href={e.data.url}>open</ExternalLink>{" "}
                  </>
                )}
                {JSON.stringify(e.data)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {load.data && events.length === 0 && <p class="muted">No events.</p>}
    </div>
  );
}

interface ImportReport {
  file: string;
  rows: { id: string; inFile: number; before: number; after: number }[];
}

function Importer({ onDone }: { onDone: () => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [report, setReport] = useState<ImportReport | null>(null);
  const action = useAction();
  const go = () =>
    action.run(async () => {
      if (!file) return;
      setReport(null);
      // The import answers no figures: the counts of the buckets the file names are read
      // before and after it.
      let doc: { buckets?: Record<string, { id?: string; events?: unknown[] }> } = {};
      try {
        doc = JSON.parse(await file.text());
      } catch {
        /* the server says what is wrong with it */
      }
      const entries = Object.entries(doc?.buckets ?? {}).map(([k, b]) => ({ id: typeof b?.id === "string" ? b.id : k, inFile: Array.isArray(b?.events) ? b.events.length : 0 }));
      const count = (id: string) => api.count(id).catch(() => 0);
      const before = await Promise.all(entries.map((e) => count(e.id)));
      await api.importFile(file, file.name);
      const after = await Promise.all(entries.map((e) => count(e.id)));
      setReport({ file: file.name, rows: entries.map((e, i) => ({ ...e, before: before[i], after: after[i] })) });
      onDone();
    });
  return (
    <div class="importer">
      <input type="file" accept=".json,application/json" aria-label="Export file to import" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
      <button disabled={!file || action.busy} onClick={go}>
        Import
      </button>
      {action.error && <ErrorBox error={action.error} what="The import failed" />}
      {report && (
        <div class="report" data-testid="import-report">
          <p>
            Imported {report.file}: {report.rows.reduce((a, r) => a + (r.after - r.before), 0)} new events in {report.rows.length} buckets.
          </p>
          <table class="list">
            <thead>
              <tr>
                <th>Bucket</th>
                <th>Events in file</th>
                <th>Before</th>
                <th>After</th>
                <th>Added</th>
              </tr>
            </thead>
            <tbody>
              {report.rows.map((r) => (
                <tr>
                  <td>{r.id}</td>
                  <td>{r.inFile}</td>
                  <td>{r.before}</td>
                  <td>{r.after}</td>
                  <td>{r.after - r.before}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

export function BucketsView({ ctx, bucket, onChange }: { ctx: Context; bucket: string | null; onChange: () => void }) {
  const load = useLoad(loadBuckets, [ctx]);
  const [confirm, setConfirm] = useState<Bucket | null>(null);
  const action = useAction();
  const del = (b: Bucket) =>
    action.run(async () => {
      await api.deleteBucket(b.id);
      setConfirm(null);
      if (bucket === b.id) location.hash = routeHash({ view: "buckets" });
      onChange();
    });
  return (
    <div class="buckets">
      <Card title="Buckets" class="wide">
        <div class="toolbar">
          <button onClick={() => action.run(dl(api.exportAll))} disabled={action.busy}>
            Export all (JSON)
          </button>
          <Freshness updated={load.updated} stale={load.stale} loading={load.loading} />
        </div>
        {action.error && <ErrorBox error={action.error} />}
        {load.error && <ErrorBox error={load.error} what="The buckets could not be listed" />}
        <table class="list" data-testid="buckets">
          <thead>
            <tr>
              <th>Id</th>
              <th>Type</th>
              <th>Client</th>
              <th>Host</th>
              <th>Created</th>
              <th>Last updated</th>
              <th>Events</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {(load.data ?? []).map(({ bucket: b, count }) => (
              <tr data-bucket={b.id} class={b.id === bucket ? "selected" : ""}>
                <td class="id">
                  <a href={routeHash({ view: "buckets", bucket: b.id })}>{b.id}</a>
                </td>
                <td>{b.type}</td>
                <td>{b.client}</td>
                <td>{b.hostname}</td>
                <td class="nowrap">{formatDateTime(b.created)}</td>
                <td class="nowrap">{formatDateTime(lastUpdated(b))}</td>
                <td class="num">{count ?? "?"}</td>
                <td class="actions">
                  <button onClick={() => action.run(dl(() => api.exportBucket(b.id)))}>JSON</button>
                  <button onClick={() => action.run(dl(() => api.exportCsv(b.id)))}>CSV</button>
                  <button class="danger" onClick={() => setConfirm(b)}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {load.data && load.data.length === 0 && <p class="muted">No buckets yet.</p>}
      </Card>
      {bucket && (
        <Card title={`Newest events of ${bucket}`} class="wide">
          <EventBrowser id={bucket} key={bucket} />
        </Card>
      )}
      <Card title="Import an export file" class="wide">
        <Importer onDone={onChange} />
      </Card>
      {confirm && (
        <Modal onClose={() => setConfirm(null)}>
          <h3>Delete the bucket “{confirm.id}”?</h3>
          <p>
            This deletes the bucket {confirm.id} and all of its events from this computer. It cannot be undone; export it first
            to keep a copy.
          </p>
          <div class="modal-actions">
            <button onClick={() => setConfirm(null)}>Cancel</button>
            <button class="danger" disabled={action.busy} onClick={() => del(confirm)}>
              Delete {confirm.id}
            </button>
          </div>
          {action.error && <ErrorBox error={action.error} what="The bucket could not be deleted" />}
        </Modal>
      )}
      <p class="muted">Host of this server: {ctx.info.hostname}</p>
    </div>
  );
}
