// The storage form: what each provider asks for, and the conversion between
// the form and the API's storage body.

// endpoint: an example; region, pathStyle: whether the field means anything
// for the provider; cors: 'auto' when registering sets the bucket's CORS
// rule, 'manual' when the bucket's owner must; keys: labels of the key pair.
export const PROVIDER_FORMS = {
  S3: { endpoint: 'https://s3.us-east-1.amazonaws.com', region: true, pathStyle: true, cors: 'auto' },
  MINIO: { endpoint: 'http://minio.example.com:9000', region: true, pathStyle: true, cors: 'manual', pathStyleDefault: 1 },
  OSS: { endpoint: 'https://oss-cn-hangzhou.aliyuncs.com', region: true, pathStyle: false, cors: 'auto' },
  COS: { endpoint: 'cos.ap-guangzhou.myqcloud.com', region: true, pathStyle: false, cors: 'auto', bareEndpoint: true },
  OBS: { endpoint: 'https://obs.cn-north-4.myhuaweicloud.com', region: true, pathStyle: false, cors: 'auto' },
  KODO: { endpoint: 'https://s3-cn-east-1.qiniucs.com', region: true, pathStyle: false, cors: 'auto' },
  NOS: { endpoint: 'https://nos-eastchina1.126.net', region: true, pathStyle: false, cors: 'manual' },
  US3: { endpoint: 'https://s3-cn-bj.ufileos.com', region: true, pathStyle: false, cors: 'manual' },
  USS: { endpoint: 'http://your-bucket.test.upcdn.net', region: false, pathStyle: false, cors: 'manual', keys: 'operator' },
}

const FALLBACK = { endpoint: 'https://…', region: true, pathStyle: true, cors: 'manual' }

export function providerForm(name) {
  return PROVIDER_FORMS[String(name || '').toUpperCase()] || FALLBACK
}

export const REQUIRED = ['provider', 'mode', 'name', 'bucket', 'endpoint', 'access_key', 'secret_key']

export function emptyStorage(provider = 'S3') {
  return {
    provider,
    mode: 1,
    name: '',
    title: '',
    bucket: '',
    endpoint: '',
    region: '',
    access_key: '',
    secret_key: '',
    path_style: providerForm(provider).pathStyleDefault ?? 0,
    custom_host: '',
    root_path: '',
    file_path: '',
    signed: 0,
    status: 1,
    idirs: '',
  }
}

// A stored secret comes back as one star per character; a secret starting
// with "***" tells the server to keep the stored one, so a short mask is
// lengthened to keep that meaning.
export const keepsStoredSecret = (value) => String(value || '').startsWith('***')

export function formFromStorage(storage) {
  const form = { ...emptyStorage(storage.provider), ...pick(storage) }
  form.provider = String(storage.provider || '').toUpperCase()
  if (/^\*+$/.test(form.secret_key) && form.secret_key.length < 3) form.secret_key = '***'
  return form
}

function pick(storage) {
  const form = {}
  for (const key of Object.keys(emptyStorage())) if (storage[key] !== undefined && storage[key] !== null) form[key] = storage[key]
  return form
}

// Names of required fields left blank.
export function missingFields(form) {
  return REQUIRED.filter((key) => {
    const value = form[key]
    return typeof value === 'number' ? value === 0 : !String(value ?? '').trim()
  })
}

export function storageBody(form) {
  const body = {}
  for (const [key, blank] of Object.entries(emptyStorage())) {
    const value = form[key] ?? blank
    body[key] = typeof blank === 'number' ? Number(value) || 0 : String(value).trim()
  }
  // Fields that mean nothing for this provider are not sent as leftovers.
  const spec = providerForm(form.provider)
  if (!spec.region) body.region = ''
  if (!spec.pathStyle) body.path_style = 0
  return body
}
