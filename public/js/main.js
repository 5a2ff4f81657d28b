'use strict';

// Build-time settings, put in by the build step.
const PAGE_SETTINGS = /*@PAGE_SETTINGS@*/null;

const NODES = PAGE_SETTINGS.nodes.map((url, index) => ({ name: `Node ${index + 1}`, url }));
const INVITE_HOST = PAGE_SETTINGS.inviteHost;

document.addEventListener('DOMContentLoaded', () => {
  console.log('Corvane Desktop Loaded');
});
