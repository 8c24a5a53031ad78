import { defineConfig } from "vitest/config";

// End-to-end tests: the real hl-desk daemon and Debian's chromium. One file at a time, since
// each file starts its own daemon and browser. A poll waits for what the page shows as long as
// playwright's own waits do: on a loaded machine a query behind a view can take seconds.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    expect: { poll: { timeout: 30_000 } },
  },
});
