import { ElMessageBox } from 'element-plus'
import 'element-plus/es/components/message-box/style/css'
import { i18n } from '../i18n.js'

// Asks before something that cannot be undone. → true when confirmed.
export async function confirmAction(message, confirmText) {
  try {
    await ElMessageBox.confirm(message, confirmText, {
      confirmButtonText: confirmText,
      cancelButtonText: i18n.global.t('common.cancel'),
      type: 'warning',
    })
    return true
  } catch {
    return false
  }
}
