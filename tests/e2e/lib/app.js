// Steps of the application that several journeys take.

// Fills the sign-in form the page shows and waits to land on `landing`.
export async function signIn(page, { email, password }, landing = '**/drive/**') {
  await page.fill('[data-test=signin-identifier]', email)
  await page.fill('[data-test=signin-password]', password)
  await page.click('[data-test=signin-submit]')
  await page.waitForURL(landing)
}

// Runs a file action from the drive's toolbar: its button, or its entry in
// the "more" menu when the toolbar has no room for it.
export async function runAction(page, id) {
  const button = page.locator(`[data-test=toolbar] [data-test=action-${id}]`)
  if (!(await button.isVisible())) await page.click('[data-test=action-more]')
  await page.locator(`[data-test=action-${id}]:visible`).click()
}

// Runs `make(i)` for i in [0, count) with at most `width` calls in flight.
export async function inParallel(count, width, make) {
  let next = 0
  const worker = async () => {
    while (next < count) await make(next++)
  }
  await Promise.all(Array.from({ length: Math.min(width, count) }, worker))
}
