// These providers' buckets get no CORS rule from Moku: their owner sets it.
const MANUAL_CORS = new Set(['MINIO', 'NOS', 'US3', 'USS'])

export function needsManualCors(provider) {
  return MANUAL_CORS.has(String(provider || '').toUpperCase())
}

// A PUT that fails without any answer (status 0) is what a browser reports
// when the bucket's CORS rule does not let this page send to it.
export function isCorsLike(error) {
  return error?.step === 'put' && error.status === 0
}

// The rule the bucket needs, ready to copy.
export function corsRule(origin) {
  return [
    `AllowedOrigin: ${origin}`,
    'AllowedMethod: PUT, GET, HEAD',
    'AllowedHeader: *',
    'ExposeHeader: ETag',
    'MaxAgeSeconds: 3600',
  ].join('\n')
}
