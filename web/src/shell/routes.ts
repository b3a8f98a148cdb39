export interface Route {
  splash: boolean;
  updater: boolean;
  compose: boolean;
}

/** Which view the page "index.html" shows, from its query string. */
export function readRoute(search: string): Route {
  const query = new URLSearchParams(search);
  const splash = query.has('splash');
  return { splash, updater: !splash && query.has('updater'), compose: query.has('compose') };
}
