// The query programs the page sends to POST /api/0/query. Every figure of the page is
// computed by the server from the canonical events query: the window events of this host,
// cut to the time the AFK bucket says the person was active (plus windows matching the
// always-active pattern), then categorised with the rules in force.
import type { ClassSetting } from "./classes";

// Inside a string literal of the query language only a double quote needs a backslash;
// a backslash stands for itself.
export function queryString(text: string): string {
  return `"${text.replace(/"/g, '\\"')}"`;
}

export function renderRules(rules: readonly ClassSetting[]): string {
  const items = rules.map((c) => {
    const names = `[${c.name.map(queryString).join(", ")}]`;
    const members = [`"type": ${queryString(c.rule.type)}`];
    if (c.rule.type !== "none") members.push(`"regex": ${queryString(c.rule.regex)}`);
    members.push(`"ignore_case": ${c.rule.ignore_case ? "true" : "false"}`);
    return `[${names}, {${members.join(", ")}}]`;
  });
  return `[${items.join(", ")}]`;
}

export interface CanonicalParams {
  windowBucket: string;
  afkBucket: string | null; // no AFK bucket: all window time counts
  alwaysActivePattern: string | null;
  rules: readonly ClassSetting[];
}

export function canonicalQuery(p: CanonicalParams): string[] {
  const lines = [`events = flood(query_bucket(${queryString(p.windowBucket)}));`];
  if (p.afkBucket !== null) {
    lines.push(`not_afk = flood(query_bucket(${queryString(p.afkBucket)}));`);
    lines.push(`not_afk = filter_keyvals(not_afk, "status", ["not-afk"]);`);
    if (p.alwaysActivePattern) {
      const pattern = queryString(p.alwaysActivePattern);
      for (const key of ["app", "title"]) {
        lines.push(`not_treat_as_afk = filter_keyvals_regex(events, "${key}", ${pattern});`);
        lines.push(`not_afk = period_union(not_afk, not_treat_as_afk);`);
      }
    }
    lines.push(`events = filter_period_intersect(events, not_afk);`);
  }
  if (p.rules.length > 0) lines.push(`events = categorize(events, ${renderRules(p.rules)});`);
  return lines;
}

export const TOP_LIMIT = 100;

// One day's figures and its timeline in one program. `lanes` are the bucket ids of this
// host shown as timeline lanes; the window bucket's lane shows the canonical events, the
// active and categorised time that every figure counts.
export function dayQuery(p: CanonicalParams, lanes: string[]): string[] {
  const laneLines = lanes.map((id, i) =>
    id === p.windowBucket ? `lane_${i} = events;` : `lane_${i} = flood(query_bucket(${queryString(id)}));`,
  );
  const laneMembers = lanes.map((_, i) => `"${i}": lane_${i}`).join(", ");
  return [
    ...canonicalQuery(p),
    `duration = sum_durations(events);`,
    `cat_events = sort_by_duration(merge_events_by_keys(events, ["$category"]));`,
    // Applications from the titles merged already: a merge copies the list it is given.
    `titles = merge_events_by_keys(events, ["app", "title"]);`,
    `app_events = limit_events(sort_by_duration(merge_events_by_keys(titles, ["app"])), ${TOP_LIMIT});`,
    `title_events = limit_events(sort_by_duration(titles), ${TOP_LIMIT});`,
    ...laneLines,
    `RETURN = {"duration": duration, "cat_events": cat_events, "app_events": app_events, "title_events": title_events, "lanes": {${laneMembers}}};`,
  ];
}

// Time per category for each period of a week or month view.
export function rangeQuery(p: CanonicalParams): string[] {
  return [
    ...canonicalQuery(p),
    `duration = sum_durations(events);`,
    `cat_events = merge_events_by_keys(events, ["$category"]);`,
    `RETURN = {"duration": duration, "cat_events": cat_events};`,
  ];
}

export const RULE_TEST_LIMIT = 200;

// The window titles of a period that one rule would categorise (not the rules in force:
// the rule alone).
export function ruleTestQuery(windowBucket: string, rule: ClassSetting): string[] {
  const probe: ClassSetting = { ...rule, name: ["__probe__"] };
  return [
    `events = flood(query_bucket(${queryString(windowBucket)}));`,
    `events = merge_events_by_keys(events, ["app", "title"]);`,
    `events = categorize(events, ${renderRules([probe])});`,
    `events = filter_keyvals(events, "$category", [["__probe__"]]);`,
    `RETURN = {"duration": sum_durations(events), "events": limit_events(sort_by_duration(events), ${RULE_TEST_LIMIT})};`,
  ];
}
