// Lint rules of the front end: ESLint's and typescript-eslint's recommended sets, and the React
// hooks rules for the components. `npm run lint` runs it; the test command runs that.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["out/", "test-results/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
  },
  {
    rules: {
      // A leading "_" marks a name that is there only for its position; a caught error may be
      // named for the reader without being used.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
  {
    files: ["app/**/*.tsx", "components/**/*.tsx", "lib/**/*.tsx"],
    ...reactHooks.configs.flat.recommended,
  },
  {
    // The start-up script runs in the page before the app; the tools and benchmarks run in Node.
    files: ["public/**/*.js"],
    languageOptions: { globals: globals.browser, sourceType: "script" },
  },
  {
    files: ["scripts/**/*.{ts,mjs}", "bench/**/*.mjs", "e2e/**/*.ts", "*.ts", "*.js"],
    languageOptions: { globals: globals.node },
  },
  {
    // Their functions handed to Chromium's page.evaluate run in the page.
    files: ["scripts/**/*.mjs", "bench/**/*.mjs"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
