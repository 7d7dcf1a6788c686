// One run of a file sent to the bucket in parts: which parts are finished,
// which are on their way, and the signed address of each part still to send.
// A run begins each time the file starts or resumes; the bucket's own list of
// the parts it holds (answered beside the addresses) decides what is sent
// again, never a memory of this page.

// A part's signed address lasts an hour; leave a margin for the transfer.
export const ADDRESS_LIFETIME_MS = 55 * 60 * 1000

// Part n (1-based) covers bytes [start, end) of the file.
export function partRange(number, partSize, size) {
  const start = (number - 1) * partSize
  return { start, end: Math.min(start + partSize, size) }
}

export class PartRun {
  // batch: how many addresses one request asks for.
  constructor({ parts, partSize, size, batch }) {
    this.parts = parts
    this.partSize = partSize
    this.size = size
    this.batch = batch
    this.done = new Set()
    this.doneBytes = 0
    this.inflight = new Map() // number → { loaded, control }
    this.addresses = new Map() // number → { url, headers, at }
    this.failures = new Map() // number → failed attempts so far
    this.cooling = new Set() // failed parts waiting out their backoff
    this.fetching = false
    this.low = 1 // every part below is finished
    this.reach = 0 // the highest part number an address was asked for
  }

  get finished() {
    return this.done.size === this.parts
  }

  // One answer of the server: addresses for a window of parts and the
  // numbers in that window the bucket already holds. at: when it was asked.
  learn({ parts = [], uploaded = [] }, at) {
    for (const part of parts) {
      this.addresses.set(part.number, { url: part.url, headers: part.headers || {}, at })
      this.reach = Math.max(this.reach, part.number)
    }
    for (const number of uploaded) if (!this.inflight.has(number)) this.markDone(number)
  }

  markDone(number) {
    if (this.done.has(number) || number < 1 || number > this.parts) return
    this.done.add(number)
    const { start, end } = partRange(number, this.partSize, this.size)
    this.doneBytes += end - start
    this.addresses.delete(number)
    this.failures.delete(number)
    this.cooling.delete(number)
    while (this.done.has(this.low)) this.low += 1
  }

  // A failed part gives up its address, so the next attempt asks for a fresh one.
  markFailed(number) {
    const tries = (this.failures.get(number) || 0) + 1
    this.failures.set(number, tries)
    this.addresses.delete(number)
    return tries
  }

  // Bytes of finished parts and of the parts on their way.
  loadedBytes() {
    let loaded = this.doneBytes
    for (const { loaded: part } of this.inflight.values()) loaded += part
    return loaded
  }

  // The next step, in part order: { send, address } for a part whose address
  // is still good; { fetch, count } to ask for addresses from the first part
  // that has none (one request at a time; a failed part asks for its own);
  // null when nothing can start now.
  next(now) {
    for (let number = this.low; number <= this.parts; number++) {
      if (this.done.has(number) || this.inflight.has(number) || this.cooling.has(number)) continue
      const address = this.addresses.get(number)
      if (address && now - address.at < ADDRESS_LIFETIME_MS) return { send: number, address }
      if (!this.fetching) {
        const count = this.failures.has(number) ? 1 : Math.min(this.batch, this.parts - number + 1)
        return { fetch: number, count }
      }
      if (number > this.reach) return null
    }
    return null
  }

  abortAll() {
    for (const { control } of this.inflight.values()) control?.abort()
    this.inflight.clear()
  }
}
