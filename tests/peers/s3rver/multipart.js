'use strict';
// The multipart calls S3 answers and s3rver 4.0.4 lacks or answers loosely,
// served from s3rver's own store and run after its own signature check:
//   GET    /bucket/key?uploadId=X[&part-number-marker=M&max-parts=N]  ListParts
//   DELETE /bucket/key?uploadId=X                                     AbortMultipartUpload
//   GET    /bucket?uploads[&prefix=P&key-marker=K&upload-id-marker=U&max-uploads=N]
//                                                                     ListMultipartUploads
//   POST   /bucket/key?uploadId=X  CompleteMultipartUpload with S3's checks: an unknown
//          upload, parts out of ascending order, a part missing or under another ETag, a
//          part before the last under 5 MiB are refused and leave the upload as it was
//   PUT    /bucket/key?partNumber=N&uploadId=X  UploadPart refuses an unknown upload
// Every multipart call, CreateMultipartUpload included, must be signed (s3rver lets an
// unsigned request through; a wrong signature it refuses itself).
//
// Where an upload lives: s3rver keeps it in <data>/<bucket>/._S3rver_uploads/<upload id>/
// as a file `key` (the object key), a file `metadata` (the creation's request headers,
// content type and ACL among them) and per part a file `<n>` with its bytes and `<n>.md5`.
// The upload's initiation time is the modification time of its `key` file: a test makes
// an upload look older than a day by setting that time (touch -d, os.utime).

const { promises: fs } = require('fs');
const path = require('path');

const { bucketExists } = require('@20minutes/s3rver/lib/controllers/bucket');
const S3Error = require('@20minutes/s3rver/lib/models/error');
const { xmlBodyParser } = require('@20minutes/s3rver/lib/utils');

const XMLNS = 'http://s3.amazonaws.com/doc/2006-03-01/';
const MAX_LISTED = 1000;
const MAX_PART_NUMBER = 10000;
const MIN_PART_SIZE = 5 * 1024 * 1024;
// s3rver names uploads by 16 random bytes in hex; anything else is not one of
// them (and must never reach a path).
const UPLOAD_ID = /^[0-9a-f]{1,64}$/;

function uploadsFolder(ctx) {
  return ctx.store.getResourcePath(ctx.params.bucket, undefined, 'uploads');
}

function missing(err) {
  if (err.code !== 'ENOENT') throw err;
  return undefined;
}

function noSuchUpload(uploadId) {
  return new S3Error(
    'NoSuchUpload',
    'The specified upload does not exist. The upload ID may be invalid, or the upload ' +
      'may have been aborted or completed.',
    { UploadId: uploadId },
  );
}

// An upload as stored: its folder, key and initiation time; undefined when the
// folder is not a whole upload (being made, just completed or aborted).
async function readUpload(folder) {
  const keyFile = path.join(folder, 'key');
  const [key, stat] = await Promise.all([
    fs.readFile(keyFile, 'utf8').catch(missing),
    fs.stat(keyFile).catch(missing),
  ]);
  if (key === undefined || stat === undefined) return undefined;
  return { id: path.basename(folder), folder, key, initiated: stat.mtime };
}

// The upload the request names, of the request's key, or NoSuchUpload.
async function requestedUpload(ctx) {
  const uploadId = ctx.query.uploadId;
  const upload = UPLOAD_ID.test(uploadId)
    ? await readUpload(path.join(uploadsFolder(ctx), uploadId))
    : undefined;
  if (!upload || upload.key !== ctx.params.key) throw noSuchUpload(uploadId);
  return upload;
}

// The parts that have fully arrived (bytes and checksum written), ascending.
async function storedParts(upload) {
  const names = (await fs.readdir(upload.folder)).filter((name) => /^\d+$/.test(name));
  const parts = await Promise.all(
    names.map(async (name) => {
      const file = path.join(upload.folder, name);
      const [stat, md5] = await Promise.all([
        fs.stat(file).catch(missing),
        fs.readFile(`${file}.md5`, 'utf8').catch(missing),
      ]);
      if (stat === undefined || md5 === undefined) return undefined;
      return { number: Number(name), size: stat.size, lastModified: stat.mtime, md5 };
    }),
  );
  return parts.filter(Boolean).sort((a, b) => a.number - b.number);
}

// A whole-number query argument within [min, max]; `fallback` when absent,
// and required when there is no fallback.
function integerArgument(ctx, name, min, max, fallback) {
  const raw = ctx.query[name] ?? (fallback === undefined ? '' : undefined);
  if (raw === undefined) return fallback;
  const value = /^\d{1,10}$/.test(raw) ? Number(raw) : NaN;
  if (!(value >= min && value <= max)) {
    throw new S3Error(
      'InvalidArgument',
      `Argument ${name} must be an integer between ${min} and ${max}`,
      { ArgumentName: name, ArgumentValue: raw },
    );
  }
  return value;
}

function requireSignature(ctx) {
  if (!ctx.state.account) throw new S3Error('AccessDenied', 'Access Denied');
}

function quoted(md5) {
  return JSON.stringify(md5);
}

async function listParts(ctx) {
  const upload = await requestedUpload(ctx);
  const marker = integerArgument(ctx, 'part-number-marker', 0, 2147483647, 0);
  const maxParts = integerArgument(ctx, 'max-parts', 0, 2147483647, MAX_LISTED);
  const after = (await storedParts(upload)).filter((part) => part.number > marker);
  const page = after.slice(0, Math.min(maxParts, MAX_LISTED));
  ctx.body = {
    ListPartsResult: {
      '@': { xmlns: XMLNS },
      Bucket: ctx.params.bucket,
      Key: upload.key,
      UploadId: upload.id,
      PartNumberMarker: marker,
      NextPartNumberMarker: page.length ? page[page.length - 1].number : marker,
      MaxParts: maxParts,
      IsTruncated: page.length < after.length,
      Part: page.map((part) => ({
        PartNumber: part.number,
        LastModified: part.lastModified.toISOString(),
        ETag: quoted(part.md5),
        Size: part.size,
      })),
    },
  };
}

async function abortUpload(ctx) {
  const upload = await requestedUpload(ctx);
  await fs.rm(upload.folder, { recursive: true, force: true });
  ctx.logger.info('Aborted upload %s of "%s"', upload.id, upload.key);
  ctx.status = 204;
}

// The parts a completion lists, as S3 reads them: [{number, etag}] with the
// ETag's quotes dropped.
async function listedParts(ctx) {
  await xmlBodyParser(ctx);
  const request = ctx.request.body.CompleteMultipartUpload;
  if (!request || !request.Part) {
    throw new S3Error(
      'MalformedXML',
      'The XML you provided was not well-formed or did not validate against ' +
        'our published schema.',
    );
  }
  return [].concat(request.Part).map((part) => ({
    number: Number(part.PartNumber),
    etag: String(part.ETag ?? '').replace(/"/g, ''),
  }));
}

// Refuses the list of parts as S3 would, in its order: ascending numbers, then
// every part uploaded under that ETag, then each but the last at least 5 MiB.
function checkCompletion(listed, stored) {
  const byNumber = new Map(stored.map((part) => [part.number, part]));
  listed.forEach((part, i) => {
    if (!Number.isInteger(part.number) || (i > 0 && part.number <= listed[i - 1].number)) {
      throw new S3Error(
        'InvalidPartOrder',
        'The list of parts was not in ascending order. The parts list must be ' +
          'specified in order by part number.',
      );
    }
  });
  listed.forEach((part) => {
    const held = byNumber.get(part.number);
    if (!held || held.md5 !== part.etag) {
      throw new S3Error(
        'InvalidPart',
        'One or more of the specified parts could not be found. The part may not have ' +
          'been uploaded, or the specified entity tag may not match the entity tag of the part.',
        { PartNumber: part.number, ETag: part.etag },
      );
    }
  });
  listed.slice(0, -1).forEach((part) => {
    const held = byNumber.get(part.number);
    if (held.size < MIN_PART_SIZE) {
      throw new S3Error(
        'EntityTooSmall',
        'Your proposed upload is smaller than the minimum allowed object size.',
        { ProposedSize: held.size, MinSizeAllowed: MIN_PART_SIZE, PartNumber: part.number },
      );
    }
  });
}

async function completeUpload(ctx) {
  const upload = await requestedUpload(ctx);
  const listed = await listedParts(ctx);
  checkCompletion(listed, await storedParts(upload));
  // s3rver joins the listed parts into the object with the creation's headers
  // (content type among them) and drops the upload's folder.
  const { md5 } = await ctx.store.putObjectMultipart(ctx.params.bucket, upload.id, listed);
  ctx.logger.info('Completed upload %s into "%s"', upload.id, upload.key);
  ctx.body = {
    CompleteMultipartUploadResult: {
      '@': { xmlns: XMLNS },
      Location: ctx.href.split('?')[0],
      Bucket: ctx.params.bucket,
      Key: upload.key,
      ETag: quoted(md5),
    },
  };
}

async function checkPartUpload(ctx) {
  await requestedUpload(ctx);
  integerArgument(ctx, 'partNumber', 1, MAX_PART_NUMBER);
}

// Sorted as S3 lists them: by key (its UTF-8 bytes), then initiation.
function uploadOrder(a, b) {
  return (
    Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)) ||
    a.initiated - b.initiated ||
    (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
  );
}

// The uploads after the markers: of keys above key-marker, and of key-marker
// itself those after upload-id-marker.
function afterMarkers(uploads, keyMarker, uploadIdMarker) {
  if (!keyMarker) return uploads;
  const markerKey = Buffer.from(keyMarker);
  const marked = uploads.findIndex((u) => u.key === keyMarker && u.id === uploadIdMarker);
  return uploads.filter((upload, i) => {
    const order = Buffer.compare(Buffer.from(upload.key), markerKey);
    if (order !== 0) return order > 0;
    if (!uploadIdMarker) return false;
    return marked >= 0 ? i > marked : upload.id > uploadIdMarker;
  });
}

async function listUploads(ctx) {
  const prefix = ctx.query.prefix || '';
  const keyMarker = ctx.query['key-marker'] || '';
  const uploadIdMarker = ctx.query['upload-id-marker'] || '';
  const maxUploads = integerArgument(ctx, 'max-uploads', 0, 2147483647, MAX_LISTED);
  const folder = uploadsFolder(ctx);
  const ids = ((await fs.readdir(folder).catch(missing)) || []).filter((id) =>
    UPLOAD_ID.test(id),
  );
  const uploads = (await Promise.all(ids.map((id) => readUpload(path.join(folder, id)))))
    .filter((upload) => upload && upload.key.startsWith(prefix))
    .sort(uploadOrder);
  const after = afterMarkers(uploads, keyMarker, uploadIdMarker);
  const page = after.slice(0, Math.min(maxUploads, MAX_LISTED));
  const last = page[page.length - 1];
  ctx.body = {
    ListMultipartUploadsResult: {
      '@': { xmlns: XMLNS },
      Bucket: ctx.params.bucket,
      KeyMarker: keyMarker,
      UploadIdMarker: uploadIdMarker,
      NextKeyMarker: last ? last.key : keyMarker,
      NextUploadIdMarker: last ? last.id : uploadIdMarker,
      Prefix: prefix,
      MaxUploads: maxUploads,
      IsTruncated: page.length < after.length,
      Upload: page.map((upload) => ({
        Key: upload.key,
        UploadId: upload.id,
        Initiated: upload.initiated.toISOString(),
      })),
    },
  };
}

// /bucket/key?uploadId=... and /bucket/key?uploads
async function onObject(ctx, next) {
  const { query } = ctx;
  const ofUpload = 'uploadId' in query;
  if (!ofUpload && !('uploads' in query)) return next();
  requireSignature(ctx);
  if (!ofUpload || 'uploads' in query) return next(); // creation, or s3rver's refusal of both
  await bucketExists(ctx);
  switch (ctx.method) {
    case 'GET':
    case 'HEAD':
      return listParts(ctx);
    case 'DELETE':
      return abortUpload(ctx);
    case 'POST':
      return completeUpload(ctx);
    case 'PUT':
      await checkPartUpload(ctx);
      return next();
    default:
      return next();
  }
}

// /bucket?uploads
async function onBucket(ctx, next) {
  if (!('uploads' in ctx.query) || !['GET', 'HEAD'].includes(ctx.method)) return next();
  requireSignature(ctx);
  await bucketExists(ctx);
  return listUploads(ctx);
}

// Puts the two handlers into s3rver's router right after its signature check,
// ahead of its own routes (which answer these calls NotImplemented or
// MethodNotAllowed, or skip the checks).
exports.install = function install(router) {
  const check = router.stack.findIndex((layer) =>
    layer.stack.some((fn) => fn.name === 'authentication'),
  );
  if (check < 0) throw new Error("s3rver's router has no signature check to follow");
  const methods = ['HEAD', 'GET', 'PUT', 'POST', 'DELETE'];
  const layers = [
    router.register('/:bucket/:key+', methods, [onObject]),
    router.register('/:bucket', methods, [onBucket]),
  ];
  for (const layer of layers) router.stack.splice(router.stack.indexOf(layer), 1);
  router.stack.splice(check + 1, 0, ...layers);
};
