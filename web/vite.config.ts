import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import preact from '@preact/preset-vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const root = dirname(fileURLToPath(import.meta.url));
const fontsource = (family: string, file: string) => resolve(root, 'node_modules/@fontsource-variable', family, file);

/** The fonts also live under fixed names in /fonts/, beside their licences. */
const FIXED_FONTS: Array<[string, string]> = [
  [fontsource('dm-sans', 'files/dm-sans-latin-wght-normal.woff2'), 'dm-sans-latin.woff2'],
  [fontsource('dm-sans', 'files/dm-sans-latin-ext-wght-normal.woff2'), 'dm-sans-latin-ext.woff2'],
  [fontsource('manrope', 'files/manrope-latin-wght-normal.woff2'), 'manrope-latin.woff2'],
  [fontsource('manrope', 'files/manrope-latin-ext-wght-normal.woff2'), 'manrope-latin-ext.woff2'],
  [fontsource('dm-sans', 'LICENSE'), 'dmsans-OFL.txt'],
  [fontsource('manrope', 'LICENSE'), 'manrope-OFL.txt'],
];

function fixedFonts(): Plugin {
  return {
    name: 'velmora-fixed-fonts',
    apply: 'build',
    writeBundle(options) {
      const out = resolve(options.dir ?? resolve(root, 'dist'), 'fonts');
      mkdirSync(out, { recursive: true });
      for (const [from, name] of FIXED_FONTS) copyFileSync(from, resolve(out, name));
    },
  };
}

const inSource = (...parts: string[]) => (id: string) => parts.some((part) => id.includes(part));

export default defineConfig({
  base: '/',
  plugins: [preact(), fixedFonts()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: ['safari16'],
    cssTarget: ['safari16'],
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        index: resolve(root, 'index.html'),
        notification: resolve(root, 'notification.html'),
        tray: resolve(root, 'tray.html'),
        'update-notification': resolve(root, 'update-notification.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: (asset) => {
          // Font files keep the short names of their subsets, e.g. dm-sans-latin-<hash>.woff2.
          const font = /^(dm-sans|manrope)-(latin(?:-ext)?)-wght-normal\.woff2$/.exec(asset.names?.[0] ?? '');
          return font ? `assets/${font[1]}-${font[2]}-[hash:8][extname]` : 'assets/[name]-[hash:8][extname]';
        },
        codeSplitting: {
          groups: [
            {
              name: 'LanguageRoot',
              test: inSource('/node_modules/preact/', '/src/bridge/', '/src/foundation/', '/src/pages/smallPage'),
              priority: 30,
            },
            { name: 'x', test: inSource('/src/icons/x.ts', 'lucide-preact/dist/esm/Icon', 'lucide-preact/dist/esm/createLucideIcon', 'lucide-preact/dist/esm/defaultAttributes', 'lucide-preact/dist/esm/shared/'), priority: 20 },
            { name: 'volume-2', test: inSource('/src/icons/volume-2.ts'), priority: 20 },
            { name: 'avatar-model', test: inSource('/src/models/avatar-model.ts'), priority: 20 },
            { name: 'appearance-tokens', test: inSource('/src/styles/appearance-tokens.ts'), priority: 20 },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // The suite runs beside the native tests; a view test on a loaded machine
    // can take seconds, and the limit is only there to catch a hang.
    testTimeout: 20000,
  },
});
