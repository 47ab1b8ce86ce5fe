import { defineConfig, type Plugin } from "vite";

// The shell serves the page from its own scheme (and tests may load it from a file), so the
// script is built as one classic deferred bundle: no module scripts, no CORS requests.
function classicScript(): Plugin {
  return {
    name: "veldari-classic-script",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        return html.replace(/<script type="module" crossorigin/g, "<script defer").replace(/(<link[^>]*?) crossorigin/g, "$1");
      },
    },
  };
}

// asset-manifest.json: the files of the build and the entry points, all relative.
function assetManifest(): Plugin {
  return {
    name: "veldari-asset-manifest",
    enforce: "post",
    generateBundle(_options, bundle) {
      const files: Record<string, string> = {};
      const entrypoints: string[] = [];
      for (const item of Object.values(bundle)) {
        const path = `./${item.fileName}`;
        if (item.type === "chunk") {
          files[item.isEntry ? "main.js" : `${item.name}.js`] = path;
          if (item.isEntry) entrypoints.push(item.fileName);
        } else if (item.fileName.endsWith(".css")) {
          files[`main.css`] = path;
          entrypoints.unshift(item.fileName);
        } else if (item.fileName !== "index.html") {
          files[item.fileName] = path;
        }
      }
      files["index.html"] = "./index.html";
      this.emitFile({
        type: "asset",
        fileName: "asset-manifest.json",
        source: JSON.stringify({ files, entrypoints }, null, 2) + "\n",
      });
    },
  };
}

export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    assetsDir: "static",
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        format: "iife",
        inlineDynamicImports: true,
        entryFileNames: "static/js/main.[hash].js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "static/css/main.[hash][extname]" : "static/media/[name].[hash][extname]",
      },
      onwarn(warning, warn) {
        // react-spinners marks its modules "use client"; that only matters to server rendering.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  plugins: [classicScript(), assetManifest()],
});
