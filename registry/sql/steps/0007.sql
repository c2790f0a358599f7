-- The owner retires a station (its history stays, its name claims
-- nothing more) and voids an issued ticket not used (refused at every
-- station from then on); a voided ticket keeps its mark in the archive.

ALTER TABLE teevend.stations ADD COLUMN retired_at timestamptz;
ALTER TABLE teevend.issued ADD COLUMN voided_at timestamptz;
ALTER TABLE teevend.archive ADD COLUMN voided_at timestamptz;
