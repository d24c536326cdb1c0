// Placeholder page: shows that the page reached the server with its token.
const token = new URLSearchParams(location.search).get("t") || "";

async function api(path) {
  const res = await fetch(path, { headers: { "X-Token": token } });
  try {
    return await res.json();
  } catch {
    throw new Error("The converter stopped responding.");
  }
}

const status = document.getElementById("status");
api("/api/info").then(
  (info) => { status.textContent = `Version ${info.version}. Files are saved to ${info.outDir}.`; },
  (err) => { status.textContent = err.message; },
);
