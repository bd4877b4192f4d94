-- A small product database for the sample pictures:
--   sqlite3 ~/.velunor/prescriptions.db < samples/prescriptions.sql
CREATE TABLE IF NOT EXISTS prescriptions (
  national_code TEXT NOT NULL,
  trade_name TEXT,
  presentation TEXT
);
CREATE INDEX IF NOT EXISTS prescriptions_national_code ON prescriptions (national_code);
INSERT INTO prescriptions (national_code, trade_name, presentation) VALUES
  ('712345', 'Ibuprofeno Velunor 600 mg', '40 comprimidos recubiertos'),
  ('654321', 'Paracetamol Velunor 1 g', '20 comprimidos');
