// Every playlist and segment the player asks for goes through the program's local server, which
// fetches it upstream and strips the advertising breaks before the player can see them. The
// rewrite is the only thing the loader changes; timing, retries and parsing stay hls.js's own.

const PROXY_PATH = '/proxy?url='

function trimSlash(base) {
  return base.endsWith('/') ? base.slice(0, -1) : base
}

// Only absolute http(s) URLs written in lower case are routed; anything else (a relative entry,
// a blob: URL, an odd scheme spelling) goes out untouched. An address that already names the
// proxy is left alone, so a request handed back to the loader is never wrapped twice.
export function proxiedUrl(url, proxyBase, pageHost) {
  if (typeof url !== 'string') return url
  if (!url.startsWith('http://') && !url.startsWith('https://')) return url
  const base = trimSlash(typeof proxyBase === 'string' ? proxyBase : '')
  if (base !== '') {
    if (url.startsWith(base + PROXY_PATH)) return url
    return base + PROXY_PATH + encodeURIComponent(url)
  }
  if (pageHost === '127.0.0.1') return PROXY_PATH + encodeURIComponent(url)
  return url
}

// hls.js resolves a playlist's entries against the address it reports for the answer, so the
// loader keeps the upstream address in the context and in the answer and wraps only the request
// it sends: relative entries then resolve upstream, to the same addresses the proxy resolved and
// remembered, instead of against the proxy's own address (which the proxy refuses).
export function makeProxyLoader(BaseLoader, proxyBase) {
  return class ProxyLoader extends BaseLoader {
    load(context, config, callbacks) {
      let url = context.url
      try {
        url = proxiedUrl(context.url, proxyBase(), window.location.hostname)
      } catch {
        // A failed rewrite must not cost the request: it goes out as it came.
      }
      if (url === context.url) {
        super.load(context, config, callbacks)
        return
      }
      const upstream = context.url
      const routed = { ...context, url }
      const wrapped = { ...callbacks }
      wrapped.onSuccess = (response, stats, _ctx, details) =>
        callbacks.onSuccess({ ...response, url: upstream }, stats, context, details)
      wrapped.onError = (error, _ctx, details, stats) => callbacks.onError(error, context, details, stats)
      wrapped.onTimeout = (stats, _ctx, details) => callbacks.onTimeout(stats, context, details)
      if (callbacks.onAbort) wrapped.onAbort = (stats, _ctx, details) => callbacks.onAbort(stats, context, details)
      if (callbacks.onProgress) {
        wrapped.onProgress = (stats, _ctx, data, details) => callbacks.onProgress(stats, context, data, details)
      }
      super.load(routed, config, wrapped)
    }
  }
}
