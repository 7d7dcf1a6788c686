// How many of a row of buttons fit in `room` pixels, `gap` apart. When not
// all of them fit, the rest go behind a "more" button `moreWidth` wide that
// must fit too.
export function fitCount(widths, room, moreWidth, gap) {
  const span = (count) => widths.slice(0, count).reduce((sum, w) => sum + w, 0) + gap * Math.max(0, count - 1)
  if (span(widths.length) <= room) return widths.length
  let count = widths.length - 1
  while (count > 0 && span(count) + gap + moreWidth > room) count -= 1
  return count
}
