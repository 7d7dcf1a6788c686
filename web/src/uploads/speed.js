// Transfer speed as an exponential moving average of byte-count samples,
// so one slow or fast moment does not swing the estimate.
export class SpeedMeter {
  constructor({ smoothing = 0.3, minInterval = 500 } = {}) {
    this.smoothing = smoothing
    this.minInterval = minInterval
    this.reset()
  }

  reset() {
    this.lastBytes = null
    this.lastTime = null
    this.bytesPerSecond = 0
  }

  // bytes: the running total moved so far; time in milliseconds.
  sample(bytes, time) {
    if (this.lastTime === null) {
      this.lastBytes = bytes
      this.lastTime = time
      return this.bytesPerSecond
    }
    const elapsed = time - this.lastTime
    if (elapsed < this.minInterval) return this.bytesPerSecond
    const instant = (Math.max(0, bytes - this.lastBytes) * 1000) / elapsed
    this.bytesPerSecond = this.bytesPerSecond === 0 ? instant : this.smoothing * instant + (1 - this.smoothing) * this.bytesPerSecond
    this.lastBytes = bytes
    this.lastTime = time
    return this.bytesPerSecond
  }

  secondsLeft(remainingBytes) {
    if (remainingBytes <= 0) return 0
    return this.bytesPerSecond > 0 ? remainingBytes / this.bytesPerSecond : Infinity
  }
}
