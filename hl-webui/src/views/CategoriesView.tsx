// The category rules ("classes"): edit, test against the last day's window titles, save.
// When none are stored the built-in rules are shown and used; a stored value that does not
// read is shown as invalid and can be replaced.
import { Fragment } from "preact";
import { memo } from "preact/compat";
import { useCallback, useMemo, useRef, useState } from "preact/hooks";
import { api, type ApiError, type Event } from "../api";
import { DEFAULT_CLASSES, parsePath, pathText, writeClasses, type ClassSetting } from "../classes";
import type { Context } from "../context";
import { formatDuration } from "../format";
import { asApiError } from "../hooks";
import { ruleTestQuery, RULE_TEST_LIMIT } from "../query";
import { Card, ErrorBox } from "./common";

interface Row {
  key: number;
  pathText: string;
  c: ClassSetting;
}

let nextKey = 1;
const toRows = (list: readonly ClassSetting[]): Row[] => list.map((c) => ({ key: nextKey++, pathText: pathText(c.name), c: { ...c, rule: { ...c.rule } } }));

const SHOW = 200;

interface TestResult {
  row: number;
  duration: number;
  events: Event[];
}

interface RowProps {
  r: Row;
  test: TestResult | null;
  update: (key: number, f: (r: Row) => Row) => void;
  move: (key: number, d: number) => void;
  remove: (key: number) => void;
  runTest: (r: Row) => void;
}

const setRule = (x: Row, rule: Partial<ClassSetting["rule"]>): Row => ({ ...x, c: { ...x.c, rule: { ...x.c.rule, ...rule } } });

const RuleRow = memo(function RuleRow({ r, test, update, move, remove, runTest }: RowProps) {
  const value = (e: { target: EventTarget | null }) => (e.target as HTMLInputElement).value;
  return (
    <Fragment>
      <tr>
        <td>
          <input class="path" aria-label="Category" value={r.pathText} onInput={(e) => update(r.key, (x) => ({ ...x, pathText: value(e) }))} />
        </td>
        <td>
          <select aria-label="Type" value={r.c.rule.type} onChange={(e) => update(r.key, (x) => setRule(x, { type: value(e) }))}>
            <option value="regex">regex</option>
            <option value="none">none</option>
            {r.c.rule.type !== "regex" && r.c.rule.type !== "none" && <option value={r.c.rule.type}>{r.c.rule.type}</option>}
          </select>
        </td>
        <td>
          <input class="regex" aria-label="Regular expression" disabled={r.c.rule.type === "none"} value={r.c.rule.regex} onInput={(e) => update(r.key, (x) => setRule(x, { regex: value(e) }))} />
        </td>
        <td class="center">
          <input type="checkbox" aria-label="Ignore case" checked={r.c.rule.ignore_case} onChange={(e) => update(r.key, (x) => setRule(x, { ignore_case: (e.target as HTMLInputElement).checked }))} />
        </td>
        <td class="actions">
          <button onClick={() => runTest(r)} title="Show the window titles of the last recorded day that this rule matches">
            Test
          </button>
          <button onClick={() => move(r.key, -1)} aria-label="Move up">
            ↑
          </button>
          <button onClick={() => move(r.key, 1)} aria-label="Move down">
            ↓
          </button>
          <button class="danger" onClick={() => remove(r.key)}>
            Delete
          </button>
        </td>
      </tr>
      {test && (
        <tr class="test-row">
          <td colSpan={5} data-testid="rule-test">
            {test.events.length === 0 ? (
              <span>No window title of the last recorded day matches this rule.</span>
            ) : (
              <>
                <span>
                  Matches {test.events.length >= RULE_TEST_LIMIT ? `more than ${RULE_TEST_LIMIT} titles` : test.events.length === 1 ? "1 title" : `${test.events.length} titles`},{" "}
                  {formatDuration(test.duration)} on the last recorded day:
                </span>
                <ul class="matches">
                  {test.events.slice(0, 20).map((e) => (
                    <li>
                      <span class="dur">{formatDuration(e.duration)}</span> {String(e.data.app ?? "")} — {String(e.data.title ?? "")}
                    </li>
                  ))}
                </ul>
              </>
            )}
          </td>
        </tr>
      )}
    </Fragment>
  );
});

export function CategoriesView({ ctx, onChange }: { ctx: Context; onChange: () => void }) {
  const stored = ctx.classes;
  const builtIn = !stored.ok || stored.value.length === 0;
  const initial = useMemo(() => toRows(builtIn ? DEFAULT_CLASSES : (stored as { value: ClassSetting[] }).value), [ctx]);
  const [rows, setRows] = useState<Row[]>(initial);
  const [dirty, setDirty] = useState(false);
  const [showAll, setShowAll] = useState(false);
  const [error, setError] = useState<ApiError | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [test, setTest] = useState<TestResult | null>(null);
  const [testError, setTestError] = useState<ApiError | null>(null);

  // Stable callbacks, so that a keystroke re-renders only the row it changes.
  const update = useCallback((key: number, f: (r: Row) => Row) => {
    setRows((rs) => rs.map((r) => (r.key === key ? f(r) : r)));
    setDirty(true);
    setSaved(false);
  }, []);
  const move = useCallback((key: number, d: number) => {
    setRows((rs) => {
      const i = rs.findIndex((r) => r.key === key);
      const j = i + d;
      if (i < 0 || j < 0 || j >= rs.length) return rs;
      const next = rs.slice();
      [next[i], next[j]] = [next[j], next[i]];
      return next;
    });
    setDirty(true);
  }, []);
  const remove = useCallback((key: number) => {
    setRows((rs) => rs.filter((r) => r.key !== key));
    setDirty(true);
  }, []);

  const collect = (): ClassSetting[] | null => {
    const out: ClassSetting[] = [];
    for (let i = 0; i < rows.length; i++) {
      const name = parsePath(rows[i].pathText);
      if (name.length === 0) {
        setProblem(`Rule ${i + 1} has no category name.`);
        return null;
      }
      out.push({ ...rows[i].c, name });
    }
    setProblem(null);
    return out;
  };

  const save = async () => {
    const list = collect();
    if (!list) return;
    setError(null);
    try {
      await api.setSetting("classes", writeClasses(list));
      setDirty(false);
      setSaved(true);
      onChange();
    } catch (e) {
      setError(asApiError(e));
    }
  };
  const reset = async () => {
    setError(null);
    try {
      await api.deleteSetting("classes");
      setRows(toRows(DEFAULT_CLASSES));
      setDirty(false);
      onChange();
    } catch (e) {
      setError(asApiError(e));
    }
  };
  const runTest = async (row: Row) => {
    const name = parsePath(row.pathText);
    setTest(null);
    setTestError(null);
    if (!ctx.host.window) {
      setTestError(asApiError(new Error("There is no window bucket for this host to test against.")));
      return;
    }
    // The last day of recorded windows: the 24 hours before the bucket's last event ended.
    const endText = ctx.host.window.metadata?.end;
    const end = endText ? new Date(endText) : new Date();
    const period = `${new Date(end.getTime() - 86_400_000).toISOString()}/${end.toISOString()}`;
    try {
      const [r] = await api.query<{ duration: number; events: Event[] }>([period], ruleTestQuery(ctx.host.window.id, { ...row.c, name }));
      setTest({ row: row.key, duration: r.duration, events: r.events });
    } catch (e) {
      setTestError(asApiError(e));
    }
  };

  const testRef = useRef(runTest);
  testRef.current = runTest;
  const runTestRef = useCallback((row: Row) => testRef.current(row), []);

  const shown = showAll ? rows : rows.slice(0, SHOW);
  return (
    <div class="categories">
      <Card title="Category rules" class="wide">
        {!stored.ok && (
          <div class="warning" role="alert">
            The stored rules are invalid ({stored.error}) and are not used; the built-in rules are in force. Saving replaces the
            stored value.
            <pre class="raw">{JSON.stringify(ctx.settings["classes"])?.slice(0, 2000)}</pre>
          </div>
        )}
        {stored.ok && builtIn && <p class="muted">No rules are stored: these are the built-in rules. Saving stores them as yours.</p>}
        <p class="muted">
          A window whose app or title matches a rule's regular expression gets its category; deeper categories win over their
          parents. Write paths as “Work &gt; Programming”.
        </p>
        <table class="list rules" data-testid="rules">
          <thead>
            <tr>
              <th>Category</th>
              <th>Type</th>
              <th>Regular expression</th>
              <th>Ignore case</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => (
              <RuleRow key={r.key} r={r} test={test && test.row === r.key ? test : null} update={update} move={move} remove={remove} runTest={runTestRef} />
            ))}
          </tbody>
        </table>
        {rows.length > shown.length && <button onClick={() => setShowAll(true)}>Show all {rows.length} rules</button>}
        {testError && <ErrorBox error={testError} what="The rule could not be tested" />}
        <div class="toolbar">
          <button
            onClick={() => {
              setRows([...rows, { key: nextKey++, pathText: "", c: { name: [], rule: { type: "regex", regex: "", ignore_case: false } } }]);
              setDirty(true);
            }}
          >
            Add rule
          </button>
          <button class="primary" onClick={save} disabled={!dirty && !builtIn}>
            Save rules
          </button>
          <button onClick={reset} disabled={builtIn && stored.ok}>
            Use the built-in rules
          </button>
          {dirty && <span class="muted">Unsaved changes</span>}
          {saved && <span class="ok">Saved.</span>}
        </div>
        {problem && <div class="error">{problem}</div>}
        {error && <ErrorBox error={error} what="The rules could not be saved" />}
      </Card>
    </div>
  );
}
