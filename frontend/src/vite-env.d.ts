/// <reference types="vite/client" />

// The platform the page was built for (vite.config.ts).
declare const __MURMEL_PLATFORM__: 'linux' | 'windows';
