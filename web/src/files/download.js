// Hands a file's address to the browser to save. The address is the
// bucket's, on another origin, so the name comes from the bucket's answer
// where it sets one; a new tab keeps this page when it does not.
export function downloadFromUrl(url, name) {
  const link = document.createElement('a')
  link.href = url
  link.download = name || ''
  link.target = '_blank'
  link.rel = 'noopener'
  document.body.appendChild(link)
  link.click()
  link.remove()
}
