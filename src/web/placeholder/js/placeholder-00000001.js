// Stands in for the application's scripts in builds without it.
document.documentElement.dataset.placeholder = 'true'
