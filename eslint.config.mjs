// The linter of the page's scripts and of the tests' scripts: the faults a reader misses
// (a name never defined, a value never used, a loose comparison, a global made by
// accident, a text inserted as markup), not the layout of the code.
import js from '@eslint/js';
import globals from 'globals';

const faults = {
  ...js.configs.recommended.rules,
  eqeqeq: 'error',
  'no-implicit-globals': 'error',
  'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none', ignoreRestSiblings: true }],
  'no-throw-literal': 'error',
  'no-self-compare': 'error',
  'no-template-curly-in-string': 'error',
  'no-unreachable-loop': 'error',
  'array-callback-return': 'error',
  'no-eval': 'error',
  'no-implied-eval': 'error',
  'no-new-func': 'error',
};

// The page inserts every text from data as text: markup goes in through no door.
const markup = 'a text from data is inserted as text (textContent, el(), jsTree force_text), never as markup';
const pageRules = {
  ...faults,
  'no-restricted-properties': [
    'error',
    { property: 'innerHTML', message: markup },
    { property: 'outerHTML', message: markup },
    { property: 'insertAdjacentHTML', message: markup },
    { object: 'document', property: 'write', message: markup },
  ],
};

export default [
  { linterOptions: { reportUnusedDisableDirectives: 'error' } },
  {
    files: ['ui/src/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.browser },
    rules: pageRules,
  },
  {
    // Loaded before the style sheets as a classic script: its one function runs at once.
    files: ['ui/theme-boot.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'script', globals: globals.browser },
    rules: pageRules,
  },
  {
    // Node scripts whose functions also run inside the page (page.evaluate and the like).
    files: ['tests/ui/**/*.mjs', 'tests/window/**/*.mjs', 'bench/*.mjs'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
    rules: faults,
  },
];
