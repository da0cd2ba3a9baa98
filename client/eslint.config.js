// Lint of the client's sources and tests (flat config): the recommended
// JavaScript rules and eslint-plugin-vue's recommended rules for Vue 3.
import js from '@eslint/js';
import vue from 'eslint-plugin-vue';
import globals from 'globals';

export default [
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...vue.configs['flat/recommended'],
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      // Page components carry the product's own names; the run page's is one word.
      'vue/multi-word-component-names': ['error', { ignores: ['Timer'] }],
      // A line break inside an element becomes a blank of its rendered text
      // (" Назад "), so where an element's content breaks is not style here.
      'vue/singleline-html-element-content-newline': 'off',
      'vue/multiline-html-element-content-newline': 'off',
      // Attributes wrap at the line width, as the scripts do.
      'vue/max-attributes-per-line': 'off',
      'vue/html-self-closing': ['error', { html: { void: 'always', normal: 'never', component: 'always' } }],
    },
  },
  {
    files: ['tests/**/*.js', '*.config.js', 'scripts/**/*.js'],
    languageOptions: { globals: { ...globals.node } },
  },
];
