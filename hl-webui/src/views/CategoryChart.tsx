// Time per category: one stacked bar of the top-level categories and the tree of all
// categories with their totals. Very many categories are cut to the largest ones.
import type { ClassSetting } from "../classes";
import { pathText } from "../classes";
import { formatDuration } from "../format";
import { categoryColor, type CategoryNode } from "../summary";

const MAX_ROWS = 300;

function flatten(root: CategoryNode): { node: CategoryNode; depth: number }[] {
  const out: { node: CategoryNode; depth: number }[] = [];
  const walk = (n: CategoryNode, depth: number) => {
    for (const c of n.children) {
      out.push({ node: c, depth });
      walk(c, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

export function CategoryChart({ tree, rules }: { tree: CategoryNode; rules: readonly ClassSetting[] }) {
  if (tree.total <= 0) return <p class="muted">No active time.</p>;
  const rows = flatten(tree);
  const shown = rows.slice(0, MAX_ROWS);
  return (
    <div class="catchart">
      <div class="stack" role="img" aria-label="Time per top-level category">
        {tree.children.map((c) => (
          <span
            class="seg"
            title={`${c.name}: ${formatDuration(c.total)}`}
            style={{ width: `${(100 * c.total) / tree.total}%`, background: categoryColor(c.path, rules) }}
          />
        ))}
      </div>
      <div class="catscroll">
      <table class="cattable" data-testid="categories">
        <tbody>
          {shown.map(({ node, depth }) => (
            <tr data-path={pathText(node.path)}>
              <td class="name" style={{ paddingLeft: `${0.3 + depth * 1.1}em` }} title={pathText(node.path)}>
                <span class="swatch" style={{ background: categoryColor(node.path, rules) }} />
                {node.name}
              </td>
              <td class="pct">{Math.round((100 * node.total) / tree.total)}%</td>
              <td class="dur">{formatDuration(node.total)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      </div>
      {rows.length > shown.length && <p class="muted">…and {rows.length - shown.length} smaller categories.</p>}
    </div>
  );
}
