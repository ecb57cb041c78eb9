export function Terms() {
  return (
    <main className="background account-screen" data-screen="Terms">
      <div className="account-card">
        <h1>Terms &amp; Conditions</h1>
      </div>
    </main>
  );
}
