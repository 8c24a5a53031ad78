import { defineConfig } from "vite";

// Output names carry no content hash: the server embeds dist/ by file name at configure
// time, so the set of names must stay the same from one build to the next. The server
// serves only /js/, /css/ and /static/ below the root.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: false,
    target: "es2020",
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "js/[name].js",
        chunkFileNames: "js/[name].js",
        assetFileNames: (asset) => (asset.names?.[0]?.endsWith(".css") ? "css/[name][extname]" : "static/[name][extname]"),
      },
    },
  },
});
