'use strict';
// One Suite catalog for the renderer tests: featured and other live apps with art on the
// storefront, an app with an update, a rebuilt one, a coming-soon app and a game.
const { entry, status, installed, shelf } = require('./fixtures');
const { STOREFRONT } = require('./server');

const art = (id, over = {}) => ({
  palette: null, real: true,
  icon: { src: `/art/${id}/icon.png`, width: 256, height: 256 },
  cover: { src: `/art/${id}/cover.png`, width: 1280, height: 720 },
  hero: { src: `/art/${id}/hero.png`, width: 1920, height: 720 },
  screenshots: [{ src: `/art/${id}/shot-1.png` }, { src: `${STOREFRONT}/art/${id}/shot-2.png` }],
  ...over
});

function suiteEntries() {
  return [
    entry('mirano', { name: 'Mirano', order: 1, featured: true, tagline: 'Meetings that write their own minutes',
      blurb: 'Record, transcribe and summarise every meeting.',
      about: 'Mirano listens so you can talk.\n\nIt writes the minutes, pulls out the actions and sends them where they belong.',
      features: ['Live transcript', 'Action items', 'Summaries in your language', 'Works offline'],
      goes_well_with: ['tarne', 'ledger', 'ghost-app'],
      release: { version: '1.3.12', pub_date: '2026-11-03', notes: 'Faster start-up.', build: '57', channel: null },
      whats_new: { version: '1.3.12', items: ['Summaries in Afrikaans', 'A new share sheet'] },
      made_with: 'Swift', art: art('mirano'),
      links: [{ label: 'Privacy notes', url: 'https://mirano.zarnstudio.co.za/privacy' }, { label: 'No address' }] }),
    entry('ledger', { name: 'Ledger', order: 2, featured: true, tagline: 'Books that balance themselves', blurb: 'Bookkeeping for small teams.',
      release: { version: '2.1.0', pub_date: '2026-10-20', notes: null, build: '12', channel: null }, art: art('ledger', { screenshots: [] }) }),
    entry('roster', { name: 'Roster', order: 3, featured: true, blurb: 'Shifts and leave, sorted.',
      release: { version: '4.0.0', pub_date: 'not a date', notes: 'Rebuilt for the new year.', build: '57', channel: null },
      whats_new: { version: '3.9.0', items: ['Old news'] }, art: art('roster') }),
    entry('notes', { name: 'Notes', order: 4, mode: 'web', url: 'https://notes.zarnstudio.co.za', targets: null, release: null,
      badge: null, blurb: 'Shared notes in the browser.', art: art('notes', { hero: null, screenshots: [] }) }),
    entry('booker', { name: 'Booker', order: 5, blurb: 'Rooms and desks on demand.', art: art('booker', { icon: { src: 'https://elsewhere.example/icon.png' } }) }),
    entry('tarne', { name: 'Tarnê', order: 6, soon: true, blurb: 'Goals and Rocks for the whole team.', art: art('tarne') }),
    entry('quest', { name: 'Quest', order: 0, kind: 'game', featured: true, blurb: 'A game.' })
  ];
}

function suiteShelf(extra = {}) {
  return shelf(suiteEntries(), {
    mirano: installed('mirano', '1.3.10', { status: 'update-available', latest_version: '1.3.12', latest_build: '57', installed_build: '50' }),
    roster: installed('roster', '4.0.0', { status: 'update-available', latest_version: '4.0.0', latest_build: '57', installed_build: '41' }),
    ledger: installed('ledger', '2.1.0', { installed_build: '12', build_unverified: true }),
    notes: status('notes', { status: 'web', update_channel: null, latest_version: null, version_source: null }),
    booker: status('booker')
  }, extra);
}

// The connections view as the flavour receives it from the native side.
function connectionsView(over = {}) {
  const cell = (consumer, provider, state, more = {}) => ({ connect_url: null, consumer, note: null, provider, state, what: null, ...more });
  return {
    as_of: 1780000000, cached: false, message: null, state: 'ok',
    data: {
      apps: [{ id: 'mirano', name: 'Mirano' }, { id: 'ledger', name: 'Ledger' }, { id: 'tarne', name: 'Tarnê' }, { id: 'lms', name: 'Zarn LMS' }],
      cells: [
        cell('mirano', 'mirano', 'na'),
        cell('mirano', 'ledger', 'connect', { connect_url: 'https://meet.zarnstudio.co.za/settings', what: 'Send invoices from a meeting' }),
        cell('ledger', 'mirano', 'connected', { what: 'Bill the time you met' }),
        cell('roster', 'ledger', 'unknown', { note: 'Ledger did not answer.', what: 'Hours into payroll' }),
        cell('mirano', 'tarne', 'connected', { what: 'Send to Tarnê' }),
        cell('mirano', 'lms', 'connect', { connect_url: 'https://meet.zarnstudio.co.za/settings' })
      ],
      notes: ['Ledger answers slowly today.', 'Zarn LMS is unreachable (timeout).']
    },
    ...over
  };
}

function allowanceView(over = {}) {
  return {
    data: {
      appBalances: [{ credits: 5000, name: 'Mirano', text: 'R50.00' }],
      balanceCredits: 12000, balanceText: 'R120.00',
      perApp: [{ credits: 900, name: 'Mirano', share: '9%' }, { credits: 10, name: 'Ledger', share: 'under 1%' }],
      percentLeft: 62.9, resetsAt: '2026-12-01T00:00:00+02:00', ...over
    },
    state: 'ok'
  };
}

const signedIn = (over = {}) => ({ signed_in: true, email: 'thandi@example.co.za', name: 'Thandi Nkosi', id_token_fresh: true, client_id: 'zarn-suite', ...over });
const signedOut = () => ({ signed_in: false, email: null, name: null, id_token_fresh: false, client_id: 'zarn-suite' });

// Answers for a window that is signed in with everything available.
function suiteAnswers(over = {}) {
  return {
    shelf_load: { value: suiteShelf() },
    auth_status_cmd: { value: signedIn() },
    connections_cmd: { value: connectionsView() },
    allowance_cmd: { value: allowanceView() },
    ...over
  };
}

// Storage that keeps the first-run guide closed.
const quiet = (more = {}) => ({ 'zarn-suite.guide': 'true', 'zarn-suite.guide-shown': 'true', ...more });

module.exports = { suiteEntries, suiteShelf, connectionsView, allowanceView, signedIn, signedOut, suiteAnswers, quiet, STOREFRONT };
