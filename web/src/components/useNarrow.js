import { ref, onMounted, onBeforeUnmount } from 'vue'

// True below the width where the side navigation becomes a drawer.
export function useNarrow(query = '(max-width: 767px)') {
  const media = window.matchMedia(query)
  const narrow = ref(media.matches)
  const update = () => (narrow.value = media.matches)
  onMounted(() => media.addEventListener('change', update))
  onBeforeUnmount(() => media.removeEventListener('change', update))
  return narrow
}
