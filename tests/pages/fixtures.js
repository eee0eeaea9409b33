'use strict';
// Catalog entries and shelf replies as the native side sends them.

function entry(id, over = {}) {
  return {
    id, name: over.name || id[0].toUpperCase() + id.slice(1), kind: 'app', order: 0,
    blurb: `${id} blurb`, engine: null, repo: null, mode: 'download', url: null,
    how_to_run_today: null,
    release: { version: '1.0.0', pub_date: '2026-03-04', notes: null, build: null, channel: null },
    badge: { signing: 'estate-notarized', label: 'Notarised by Zarn Studio' },
    targets: [{ platform: 'darwin-aarch64', label: 'macOS (Apple silicon)', url: `https://dl.example/${id}.tar.gz`,
      file: `${id}.tar.gz`, kind: 'tar.gz', size: 5242880, sha256: null, signing: 'estate-notarized',
      signing_label: 'Notarised', team_id: 'T', notarized: true, note: null }],
    save_data: null, bundle_ids: [`za.co.zarnstudio.${id}`], update: null,
    ...over
  };
}

function status(id, over = {}) {
  return {
    id, status: 'not-installed', installed_version: null, installed_build: null, installed_path: null,
    matched_by: null, update_channel: 'library', latest_version: '1.0.0', latest_build: null, channel: null,
    version_source: 'catalog', build_unverified: false, ...over
  };
}

function installed(id, version = '1.0.0', over = {}) {
  return status(id, { status: 'installed', installed_version: version, installed_path: `/Applications/${id}.app`,
    matched_by: 'bundle-id', ...over });
}

// shelf([entry, …], {id: statusOverrides | statusRecord}, extra)
function shelf(entries, statuses = {}, extra = {}) {
  return {
    catalog: { schema: 1, generated_at: '2026-03-01T00:00:00.000Z', entries },
    source: 'network', note: null,
    statuses: entries.map((e) => {
      const s = statuses[e.id];
      return s && s.status && s.id ? s : status(e.id, s || {});
    }),
    installed_count: Object.values(statuses).filter((s) => s && s.installed_path).length,
    live: {}, live_count: 0, untracked: [], ...extra
  };
}

const basicShelf = () => shelf([
  entry('ledger', { name: 'Ledger', order: 1, featured: true, tagline: 'Books that balance themselves' }),
  entry('roster', { name: 'Roster', order: 2 }),
  entry('notes', { name: 'Notes', order: 3, mode: 'web', url: 'https://notes.zarnstudio.co.za', targets: null, release: null, badge: null })
], { roster: installed('roster', '2.0.0'), notes: status('notes', { status: 'web', update_channel: null, latest_version: null, version_source: null }) });

module.exports = { entry, status, installed, shelf, basicShelf };
